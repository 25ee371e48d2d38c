// material.h: materials. A material is what a draw binds besides its geometry: a pipeline per
// render mode, quality level and extra pass (indices into the pipeline table,
// renderer_pipeline_table.h), a property table whose values live in one slice of the renderer's
// material data buffer, external storage buffers and a sampler. Callers hold material handles;
// a handle names a `MaterialHandleRecord` (its own reference count), which names a shared
// `RendererMaterial`. Records whose content is equal are shared (interned by content one frame
// after their last write); every write goes through material_make_unique, which first copies a
// shared record (copy on write).
// Owns: the two handle arrays, the content map, the modified and watch lists, the material frame
// counter, the material data buffer, the property setters, the binding ids and the property-name
// table (names are copied here, never pointed into a caller's description or a blob).
// Callers: the renderer's creation and frame step, features and the UI (setters), cooked
// material assets (material_blob.h).
// Threads: main thread; nothing is locked. Frame lanes only read records.
// Errors: stale handles make every operation a no-op with a null, 0 or false result. Values a
// property cannot hold (a vector on a one-word property) and bad samplers are ERRORs with nothing
// written; programming errors (float on uint, array index past the count) assert.
// Never: writes a record shared by two handles in place (except a quality switch, which takes it
// out of the content map first); reads or writes past a material's data slice.
#pragma once

#include "engine/assets/import/asset_importer_material_records.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/rendering/renderer.h"
#include "lib/base.h"
#include "lib/handle.h"

#define MATERIAL_MAX_PROPERTIES 64u
#define MATERIAL_MAX_SRV 16u
#define MATERIAL_MAX_UB 12u
#define MATERIAL_MAX_TEX_BINDINGS 32u
#define MATERIAL_MAX_EXT_BUFS 4u
#define MATERIAL_MAX_EXTRA_PASSES 4u
#define MATERIAL_NONE 0xFFFFFFFFu
#define MATERIAL_PIPELINE_NONE 0xFFFFFFFFu

typedef u64 MaterialHandle;  // generation << 32 | slot; 0 none

enum MaterialPropertySemantic {
    MAT_SEMANTIC_NONE = 0,
    MAT_SEMANTIC_ALBEDO = 1,
    MAT_SEMANTIC_NORMAL = 2,
    MAT_SEMANTIC_MODEL_MATRIX = 3,
    MAT_SEMANTIC_VIEW_MATRIX = 4,
    MAT_SEMANTIC_PROJ_MATRIX = 5,
    MAT_SEMANTIC_VIEW_PROJ = 6,
    MAT_SEMANTIC_CAMERA_POS = 7,
    MAT_SEMANTIC_TIME = 8,
    MAT_SEMANTIC_PREV_MODEL = 9,
    MAT_SEMANTIC_PREV_VIEW_PROJ = 10,
    MAT_SEMANTIC_LIGHTS = 11,
    MAT_SEMANTIC_SHADOWS = 12,
    MAT_SEMANTIC_CLUSTER_PARAMS = 13,
    MAT_SEMANTIC_SHADOW_MAP = 14,
};

enum MaterialTextureSemantic {
    MAT_TEX_NONE = 0,
    MAT_TEX_SCENE_COLOR = 1,
    MAT_TEX_SCENE_DEPTH = 2,
    MAT_TEX_FINAL_COLOR = 3,
    MAT_TEX_FINAL_GRADE_LUT = 4,
    MAT_TEX_FINAL_DEPTH = 5,
    MAT_TEX_FINAL_VELOCITY = 6,
    MAT_TEX_FINAL_CANVAS = 7,
};

enum MaterialSrvSemantic {
    MAT_SRV_NONE = 0,
    MAT_SRV_VERTEX_DATA = 1,
    MAT_SRV_DRAW_DATA = 2,
    MAT_SRV_INSTANCE_INDICES = 3,
    MAT_SRV_INSTANCE_MODELS = 4,
    MAT_SRV_TRANSFORMS = 5,
    MAT_SRV_BONE_DATA = 6,
    MAT_SRV_BONE_OFFSET_DATA = 7,
    MAT_SRV_BS_DATA = 8,
    MAT_SRV_BS_WEIGHTS = 9,
    MAT_SRV_CLUSTER_CELLS = 10,
    MAT_SRV_LIGHT_INDICES = 11,
    MAT_SRV_MATERIAL_DATA = 12,
    MAT_SRV_SHADOW_MAP = 13,
    MAT_SRV_EXTERNAL = 14,
    MAT_SRV_SHADOW_INDICES = 15,
    MAT_SRV_INSTANCE_MODELS_PACKED = 16,
    MAT_SRV_INSTANCE_MODELS_PREV = 17,
    MAT_SRV_INSTANCE_MODELS_PACKED_PREV = 18,
    MAT_SRV_BONE_DATA_PREV = 19,
    MAT_SRV_BS_WEIGHTS_PREV = 20,
};

enum MaterialUbSemantic {
    MAT_UB_NONE = 0,
    MAT_UB_SCENE = 1,
    MAT_UB_SHADOW_PASS = 2,
    MAT_UB_DRAW_PARAMS = 3,
    MAT_UB_FINAL = 4,
    MAT_UB_NAMED = 5,
    MAT_UB_LIGHTING = 6,
};

struct ShaderVariantBlobAsset;

struct MaterialPropertyDesc {
    const char* name;
    u32 type;      // MaterialPropertyType
    u32 semantic;  // MaterialPropertySemantic
    u8 binding;
    u16 offset;  // u32 words into the data slice
    u32 per_pass;
    u8 default_texture;  // TextureDefault
    u32 array_count;     // 0: one element
    u8 texture_kind;     // MaterialTextureKind
};

struct MaterialTextureDesc {
    const char* name;
    u32 index;
    u32 nearest_filter;
    u32 semantic;  // MaterialTextureSemantic
};

// The creation description. Names may point into a blob or the caller's memory: creation copies
// them into the renderer's name table.
struct MaterialDesc {
    GpuPipelineDesc pipeline;  // its name is the material's name
    u64 variant_hash;
    u32 is_transparent;
    u32 is_cutout;
    u32 alpha_to_coverage;
    u32 skips_depth_prepass;
    u32 transparent_depth_write;
    u32 is_gbuffer;
    u32 is_taau;
    const ShaderVariantBlobAsset* motion_variant;
    const ShaderVariantBlobAsset* lod_fade_variant;
    const ShaderVariantBlobAsset* mode_variants[QV_RENDERER_MODE_COUNT];
    const ShaderVariantBlobAsset* mode_fade_variants[QV_RENDERER_MODE_COUNT];
    u32 srv_semantics[MATERIAL_MAX_SRV];  // MaterialSrvSemantic
    u32 ub_semantics[MATERIAL_MAX_UB];    // MaterialUbSemantic
    u32 material_data_size;               // u32 words
    u32 property_count;
    MaterialPropertyDesc properties[MATERIAL_MAX_PROPERTIES];
    u32 texture_count;
    MaterialTextureDesc textures[MATERIAL_MAX_PROPERTIES];
    u32 sampler;  // MaterialSampler
};

// A texture property's value: the bound texture and the texture asset it came from (0 none).
struct MaterialTextureValue {
    GpuTexture texture;
    u64 asset;
};

// Compared whole (memcmp) by the content test: records are zeroed before they are filled, so
// padding and unused value bytes are always zero.
struct MaterialProperty {
    const char* name;  // the renderer's copy
    u32 name_hash;
    u8 binding;
    u16 offset;
    u32 semantic;
    u32 per_pass;
    u8 default_texture;
    u8 texture_kind;
    u32 array_count;
    u32 type;
    union {
        f32 f;
        f32 v2[2];
        f32 v3[3];
        f32 v4[4];
        f32 m4[16];
        MaterialTextureValue tex;
        ColorF32 c3;
        ColorF32 c4;
        u64 rt;
        u32 u;
        u8 bytes[64];
    } value;
};
static_assert(sizeof(MaterialProperty) == 104, "MaterialProperty layout");

struct Material {
    GpuPipeline pipeline;
    u32 property_count;
    MaterialProperty properties[MATERIAL_MAX_PROPERTIES];
    u32 srv_slots[MATERIAL_MAX_SRV];
    u32 srv_slot_count;
    u32 sampler;
};

struct MaterialBufferView {
    u32 offset;  // first word in the material data buffer
    u32 count;   // words
    u32 token;   // the staged buffer's allocation
};

struct MaterialExtBuf {
    u32 name_hash;
    u32 _pad;
    GpuBuffer buffer;
};

struct RendererMaterial {
    Material mat;
    u32 pipeline_index;
    u32 shadow_pipeline_index;
    u32 motion_pipeline_index;
    u32 lod_fade_pipeline_index;
    u32 quality_pipeline[4];
    u32 quality_fade_pipeline[4];
    u32 extra_pipeline[MATERIAL_MAX_EXTRA_PASSES];
    i32 extra_order[MATERIAL_MAX_EXTRA_PASSES];
    u32 extra_pass_count;
    u8 transparent_pass_seq[MATERIAL_MAX_EXTRA_PASSES + 1];
    u32 transparent_writes_depth;
    MaterialBufferView buffer_view;
    MaterialExtBuf ext_bufs[MATERIAL_MAX_EXT_BUFS];
    u32 ext_buf_count;
    u64 binding_id;
    u64 ext_binding_id;
    u32 tex_mat_prop[MATERIAL_MAX_TEX_BINDINGS];
    u32 skips_depth_prepass;
    u32 share_count;
    u32 content_hash;
    u32 in_map;
};

// What a material handle names (also called the material's slot).
struct MaterialHandleRecord {
    u64 material;  // the RendererMaterial handle
    u64 asset;     // the material asset followed, 0 none
    u32 asset_version;
    u32 refs;
    u32 first_instance;  // MATERIAL_NONE: no instance draws with it
    u32 watch_index;     // MATERIAL_NONE: not watched
    u32 modified_index;  // MATERIAL_NONE: not on the modified list
    u32 modified_frame;
    u32 is_clone;  // clones never follow an asset
};
typedef MaterialHandleRecord MaterialSlot;

// One content-map entry: key = content hash, value = dense index (MATERIAL_NONE empty).
struct MaterialMapEntry {
    u32 hash;
    u32 index;
};

// A growable list of handles with each member's place kept in its record.
struct MaterialHandleList {
    MaterialHandle* items;
    u32 count, capacity;
};

// Called when a record a handle uses changes (copy on write, interning), so that the handle's
// draws follow it. Set by the instance tables; null while there are none.
typedef void MaterialRepointFn(RendererState* renderer, MaterialHandle handle, void* user);

// A material made for an asset, released when the asset is unloaded.
struct MaterialAssetPair {
    u64 asset;
    MaterialHandle material;
};

// The GPU texture of a loaded texture asset; the texture cache answers it.
typedef GpuTexture MaterialTextureFromAssetFn(RendererState* renderer, u64 asset, void* user);

// The material half of RendererState (renderer->materials).
struct RendererMaterials {
    Arena* arena;  // "renderer: material dedup": handle arrays, map, lists, names
    Allocator allocator;
    HandleArray handles;  // MaterialHandleRecord
    HandleArray records;  // RendererMaterial
    u32 max_materials;
    MaterialMapEntry* map;
    u32 map_capacity, map_count;
    MaterialHandleList modified;
    MaterialHandleList watch;
    u32 frame;  // advanced once per frame by renderer_material_frame_intern
    GpuStagedBuffer data;
    u32 data_made;
    char** names;  // copied property names, by hash
    u32 name_count, name_capacity;
    MaterialRepointFn* repoint;
    void* repoint_user;
    // Materials made for assets (material_asset.cpp): {asset, material} pairs, unordered.
    MaterialAssetPair* asset_materials;
    u32 asset_material_count, asset_material_capacity;
    MaterialTextureFromAssetFn* texture_from_asset;  // set by the texture cache; null: none yet
    void* texture_from_asset_user;
    u32 motion_warned;
};

// ---- Set-up (renderer creation / shutdown) ----

// The tables for `max_materials` (handle arrays, content map, lists) and the material data buffer
// of `initial_words`, growing to `reserve_words` (0: no GPU buffer; setters then write only the
// records). Asserts when the buffer cannot be made.
void renderer_materials_init(RendererState* renderer, u32 max_materials, u32 initial_words, u32 reserve_words);
void renderer_materials_release(RendererState* renderer);

// ---- Creation, sharing, release ----

// Makes a material whose pipelines are already in the pipeline table (renderer_material.cpp makes
// them from the description). Fills properties, default textures and binding ids.
MaterialHandle renderer_material_create_record(RendererState* renderer, const MaterialDesc* desc, u32 pipeline,
                                               u32 fade_pipeline, GpuPipeline gpu_pipeline);
const RendererMaterial* renderer_get_material(RendererState* renderer, MaterialHandle handle);
MaterialHandleRecord* renderer_material_slot(RendererState* renderer, MaterialHandle handle);
// The shared record behind a record handle (a draw template's material), null when stale.
const RendererMaterial* renderer_material_record(RendererState* renderer, u64 record);
RendererMaterial* material_make_unique(RendererState* renderer, MaterialHandle handle);
// A second handle on the same record (its own reference count, never following an asset).
MaterialHandle renderer_clone_material(RendererState* renderer, MaterialHandle handle);
// A copy of a record with its own data slice (share_count 1, not in the map); 0 when stale.
u64 renderer_material_clone(RendererState* renderer, u64 record);
void renderer_release_material(RendererState* renderer, MaterialHandle handle);
void renderer_material_release_record(RendererState* renderer, u64 record);

// The frame step: interns every handle left unwritten for a whole frame.
void renderer_material_frame_intern(RendererState* renderer);
void renderer_reshare_materials(RendererState* renderer);
void renderer_material_intern(RendererState* renderer, MaterialHandle handle);
bool renderer_material_equal(RendererState* renderer, const RendererMaterial* a, const RendererMaterial* b);
u32 renderer_material_content_hash(RendererState* renderer, const RendererMaterial* m);
void renderer_material_map_insert(RendererState* renderer, u32 index, RendererMaterial* m, u32 hash);
void renderer_material_unmap(RendererState* renderer, u32 index, RendererMaterial* m);
void renderer_material_repoint_instances(RendererState* renderer, MaterialHandle handle);
u64 renderer_material_handle_at(RendererState* renderer, u32 dense);
u32 renderer_material_dense_index(RendererState* renderer, u64 record);
void material_watch_update(RendererState* renderer, MaterialHandle handle);

// ---- Feature outputs ----

// Every material's properties matching a feature output (texture type, name hash, kind) get
// `texture`, or their own default texture when it is no handle; a changed record gets its new
// binding id and, when in the dedup map, is entered again under its new content hash.
void renderer_rebind_feature_output(RendererState* renderer, u32 name_hash, u32 kind, GpuTexture texture);
// A new record's matching properties get every live feature's bound output texture (the output's
// default while nothing is bound).
void renderer_bind_feature_outputs_to_material(RendererState* renderer, RendererMaterial* material);

// ---- Binding ids and queries ----

u64 material_binding_id(const RendererMaterial* m);
u64 material_ext_binding_id(const RendererMaterial* m);
// The record's stored external-buffer binding id (what material_ext_binding_id gave it).
static inline u64 renderer_material_ext_binding_id(const RendererMaterial* m) {
    return m->ext_binding_id;
}
// For each texture binding of the record's main pipeline, the property with its name hash.
void material_map_textures(RendererState* renderer, RendererMaterial* m);
u32 renderer_material_handle_count(RendererState* renderer);
u32 renderer_material_record_count(RendererState* renderer);
// Every material takes the current pipeline of its pipeline-table entry (after a sample-count commit).
void renderer_materials_take_entry_pipelines(RendererState* renderer);
void renderer_material_counts(RendererState* renderer, u32* live, u32* limit);
u32 renderer_material_data_offset(RendererState* renderer, MaterialHandle handle);
// The words of the material's data slice (the CPU copy), null when stale or empty.
const u32* renderer_material_words(RendererState* renderer, const RendererMaterial* m);
bool renderer_material_read(RendererState* renderer, MaterialHandle handle, const MaterialProperty* property, void* out,
                            u32 bytes);
// The renderer's copy of a name (lives as long as the renderer).
const char* renderer_material_name(RendererState* renderer, const char* name);
// "<debug label or name>@<suffix>" for a pipeline, kept in the same name table.
const char* renderer_suffixed_label(RendererState* renderer, const GpuPipelineDesc* desc, const char* suffix);

// ---- Properties (material_props.cpp) ----

u32 material_prop_words(u32 type, u32 array_count);
const char* material_prop_type_name(u32 type);
bool material_prop_type_compatible(u32 declared, u32 given);
f32 material_srgb_to_linear(f32 c);
bool material_find_property(RendererState* renderer, MaterialHandle handle, const char* name,
                            const RendererMaterial** record, u32* index);
u32 material_texture_word(const RendererMaterial* m, u32 texture_kind, GpuTexture texture);

void material_set_float(RendererState* renderer, MaterialHandle handle, const char* name, f32 value);
void material_set_uint(RendererState* renderer, MaterialHandle handle, const char* name, u32 value);
void material_set_vec2(RendererState* renderer, MaterialHandle handle, const char* name, f32 x, f32 y);
void material_set_vec3(RendererState* renderer, MaterialHandle handle, const char* name, const f32* v);
void material_set_vec4(RendererState* renderer, MaterialHandle handle, const char* name, const f32* v);
void material_set_color3(RendererState* renderer, MaterialHandle handle, const char* name, ColorF32 c);
void material_set_color(RendererState* renderer, MaterialHandle handle, const char* name, ColorF32 c);
void material_set_texture(RendererState* renderer, MaterialHandle handle, const char* name, GpuTexture texture);
void material_set_texture_at(RendererState* renderer, MaterialHandle handle, const char* name, u32 index,
                             GpuTexture texture);
void material_set_vec4_at(RendererState* renderer, MaterialHandle handle, const char* name, u32 index, const f32* v);
void material_set_sampler(RendererState* renderer, MaterialHandle handle, u32 sampler);
void material_set_buffer(RendererState* renderer, MaterialHandle handle, const char* block_name, GpuBuffer buffer);

// The renderer's default texture for a property (0 before the defaults exist or for a cube).
GpuTexture renderer_default_texture(RendererState* renderer, u8 texture_kind, u8 default_texture);

// ---- Materials that follow assets (material_asset.cpp) ----

struct AssetSystem;
// Applies a cooked material's values and textures by property name. False when a texture asset is
// not ready yet (the rest is applied) or the asset has more properties than a material holds
// (nothing is applied); mismatched and unsupported types are ERRORs with the value skipped.
bool renderer_material_apply_asset_properties(RendererState* renderer, MaterialHandle handle, AssetSystem* assets,
                                              const MaterialBlobAsset* asset);
void renderer_material_set_asset(RendererState* renderer, MaterialHandle handle, u64 asset);
void renderer_material_set_asset_version(RendererState* renderer, MaterialHandle handle, u64 asset, u32 version);
u64 renderer_material_asset(RendererState* renderer, MaterialHandle handle);
void renderer_refresh_material_asset(RendererState* renderer, AssetSystem* assets, u64 asset);
void renderer_poll_material_assets(RendererState* renderer, AssetSystem* assets);
void renderer_track_asset_material(RendererState* renderer, u64 asset, MaterialHandle material);
// Releases the material made for `asset` (one reference) and forgets the pair; false when none.
bool renderer_untrack_asset_material(RendererState* renderer, u64 asset);
void renderer_sort_transparent_passes(RendererMaterial* material, bool writes_depth);
// Fills the description's per-mode variants (and LOD-fade variants when `lod_fade`) for every
// render mode a registered frame pipeline draws with besides the renderer's own: the loaded
// variant of `stem` under the define list with that mode's macros (and the view macro when the
// renderer draws several views). A variant the asset system does not hold stays null (creation
// reports the mode). `defines` is not changed.
void renderer_material_load_mode_variants(RendererState* renderer, AssetSystem* assets, const char* stem,
                                          const char* const* defines, u32 define_count, bool lod_fade,
                                          MaterialDesc* desc);
// The loaded variant of `stem` under a define list (the file its hash names), null when the asset
// system does not hold it.
const ShaderVariantBlobAsset* renderer_material_loaded_variant(AssetSystem* assets, const char* stem,
                                                               const char* const* list, u32 count,
                                                               Allocator* allocator);

// ---- Materials from cooked assets (renderer_material_blob.cpp) ----

// A material from a loaded cooked material: its pipeline in the renderer's mode under the asset's
// keywords and render state, the pipelines of the quality levels that drop keywords, its extra
// passes (at most 4) and shadow pass, its motion pipeline, then the asset's values and textures.
// 0, with an ERROR, when the material shader or the base variant is not loaded or the base variant
// is refused. A pass whose shader or variant is not loaded is skipped; a pass whose shader places
// the shared data slice differently is refused with an ERROR. Without a usable motion variant an
// opaque material is reported once per renderer (WARN) while motion vectors are on.
MaterialHandle renderer_create_material_from_blob(RendererState* renderer, AssetSystem* assets,
                                                  const MaterialBlobAsset* asset);
// The quality levels' pipelines of a material made from `asset` with the base description `base`:
// a level that drops keywords draws the variant cooked without them (a level dropping what the
// level below drops shares its pipelines); a level whose variant is not loaded keeps the full
// shader (ERROR). Then the record takes the pipelines of renderer_material_quality.
void renderer_material_quality_variants(RendererState* renderer, AssetSystem* assets, const MaterialBlobAsset* asset,
                                        MaterialHandle material, const MaterialDesc* base, u32 coverage_mode);

// ---- Creation with pipelines (renderer_material.cpp) ----

struct ShaderPipelineStateBlob;
// Makes the material's pipelines (main, LOD fade, the other render modes a registered frame
// pipeline draws with, motion) and its record. May change the description: a coverage request
// without a cutout is cleared (ERROR), a gbuffer material in a TAAU renderer becomes TAAU, and the
// buffer and block semantics are filled.
MaterialHandle renderer_create_material(RendererState* renderer, MaterialDesc* desc);
MaterialHandle renderer_create_material_from_variant(RendererState* renderer, const char* name,
                                                     const ShaderVariantBlobAsset* variant,
                                                     const MaterialShaderBlobAsset* material_shader,
                                                     const ShaderPipelineStateBlob* state);
// Culls back faces, tests and writes depth.
MaterialHandle renderer_create_material_from_variant_default(RendererState* renderer, const char* name,
                                                             const ShaderVariantBlobAsset* variant,
                                                             const MaterialShaderBlobAsset* material_shader);
// The main and LOD-fade pipelines of a description in the renderer's own mode (fade: none when
// the material is transparent or has no fade variant).
void renderer_material_pipeline(RendererState* renderer, MaterialDesc* desc, u32* main, u32* fade);
// The same plus the variants of the other render modes, registered on the main and fade entries.
void renderer_material_pipelines(RendererState* renderer, MaterialDesc* desc, u32* main, u32* fade);
// The pipeline a pass of render mode `mode` draws an entry with; -1 when none (one ERROR per
// entry and mode).
i32 renderer_pipeline_mode_variant(RendererState* renderer, u32 index, u32 mode);
u32 renderer_material_motion_pipeline(RendererState* renderer, const ShaderVariantBlobAsset* variant, const char* name,
                                      u64 variant_hash, const ShaderPipelineStateBlob* state, u32 compare,
                                      MaterialDesc* desc);
// Points a record at the pipelines of quality level `level` (RendererQuality).
void material_set_quality_level(RendererState* renderer, RendererMaterial* material, u32 level);
// The level whose pipelines materials draw with: the current one, HIGH while none is chosen.
u32 renderer_material_quality(const RendererState* renderer);
// The frame's quality step: when that level is not yet in force, every record whose pipelines for
// it are ready takes them (leaving and re-entering the dedup map), and the instances of materials
// whose levels differ are rebound. A failed pipeline keeps the record where it is; one still
// compiling keeps the level from counting as applied, so the step runs again next frame.
void renderer_apply_quality_pipelines(RendererState* renderer);

// ---- Drawing with a material (renderer_material_apply.cpp) ----

struct GpuBindings;
// Inside a feature's record function: applies the material's main pipeline, its named and
// lighting blocks, the draw-parameter block (the first word of its data slice) and one zero push
// word, and fills the caller's bindings with the storage buffers its shader reads. The caller
// applies the bindings and draws. False (nothing applied) for a stale handle or a pipeline-less
// record. An opaque material drawn with the depth pre-pass on by a feature that records no
// DEPTH_PREPASS is drawn, with one ERROR per feature.
bool renderer_apply_material(RendererState* renderer, MaterialHandle handle, GpuBindings* bindings);
// renderer_apply_material for a feature's own draw outside the renderer's lists: also binds this
// frame's scene block wherever the pipeline declares it.
bool renderer_apply_feature_material(RendererState* renderer, MaterialHandle handle, GpuBindings* bindings);
// The same with the material's motion-vector pipeline; false while it is missing or not compiled.
bool renderer_apply_material_motion(RendererState* renderer, MaterialHandle handle, GpuBindings* bindings);
// renderer_apply_material_motion for a feature's own draw: also binds this frame's scene block.
bool renderer_apply_feature_material_motion(RendererState* renderer, MaterialHandle handle, GpuBindings* bindings);
// Puts into `bindings` the buffer of every storage slot of a table pipeline, by its semantic: the
// renderer's own buffers (srv_buffers, the material data buffer); an external block from the
// material's buffers, else from a live feature that published it. Slots of semantics the renderer
// has no buffer for keep what the caller set; a block on the renderer's placeholder list binds the
// placeholder. An external block nothing supplies is an ERROR naming the shader and the block, and
// false with the bindings untouched: the draw is skipped. `material` may be null.
// Whether every storage block the row's pipeline reads is supplied (as renderer_bind_shader_buffers
// would bind it), without logging; a row past the table counts as supplied.
bool renderer_pipeline_buffers_supplied(RendererState* renderer, u32 row, const RendererMaterial* material);
// The same for every draw bucket of the frame: its pipeline row, its material's LOD-fade row when
// it has one, and every extra pass of its material.
bool renderer_draws_buffers_supplied(RendererState* renderer);
// True while a valid pipeline has not finished compiling.
bool renderer_pipeline_compiling(GpuPipeline pipeline);
bool renderer_bind_shader_buffers(RendererState* renderer, const RendererPipelineEntry* entry,
                                  const RendererMaterial* material, GpuBindings* bindings);
// The GPU buffer behind the material data buffer (0 when the renderer has none).
GpuBuffer renderer_material_buffer(RendererState* renderer);
