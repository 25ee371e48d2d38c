// gltf.h: the glTF 2.0 and GLB document reader. It checks the JSON text's structure, resolves the
// buffers (a GLB's binary chunk, base64 data URIs, or files through a caller's resolver), reads the
// sections the engine uses straight into plain records (mesh attributes already converted to float
// arrays), checks every cross reference, and converts an animation's keys and values on request.
// Callers: the asset importer (glTF, GLB and VRM models; it passes its own resolver and decides
// which required extensions it accepts) and the animation code (gltf_load_animation).
// Threads: no shared state; a load touches its arguments, its Allocator and what its resolver reads.
// One document and its Allocator are used by one thread at a time.
// Never: frees (every record, string and decoded buffer comes zero-filled from the caller's
// Allocator, which should be an arena released wholesale), copies a GLB's binary chunk (the caller's
// bytes must outlive the document), reads a byte of a buffer before the whole range is checked in
// 64 bits, hands a resolver a URI that leaves the document's folder (absolute paths, "..", schemes
// and NUL bytes are refused; only "data:" is understood), or walks a node hierarchy with a cycle.
//
// Failure: every entry returns 1 or 0; 0 comes after at least one ERROR line (tag "lib", text
// beginning "gltf: " or "glb "). After a failed load the document may hold partial sections: discard it.
#pragma once

#include "lib/base.h"

struct Allocator;
struct GltfDocument;

// Scalars one accessor may convert to floats (1 GiB of f32).
#define QV_GLTF_SCALAR_LIMIT 268435456ull
// What the accessor reads of one document may decode in all: QV_GLTF_DECODE_FLOOR bytes plus
// QV_GLTF_DECODE_RATIO times the document's own bytes (its JSON text and its buffers), counted at
// the load for its meshes, skins and animations alike. Each reference of an accessor decodes it
// again, and one without a buffer view is up to a gigabyte of zeros for a few bytes of text: with
// no bound, a file of a few kilobytes could fill any arena. Real data stays far inside it: a decode
// widens stored bytes at most fourfold (byte components to floats), primitives of one mesh share
// their vertex accessors (a multi-material mesh), and an accessor without a view is the zero base of
// a sparse one, as large as the stored vertices it goes with. The floor serves small documents.
#define QV_GLTF_DECODE_FLOOR 67108864ull
#define QV_GLTF_DECODE_RATIO 64ull
// The longest base64 payload of a data URI that is decoded (its decoded size is checked before
// any memory is taken for it).
#define QV_GLTF_DATA_URI_MAX 0x40000000u
// Open arrays and objects the structural check accepts.
#define QV_GLTF_MAX_NESTING 512u

#define GLTF_GLB_MAGIC 0x46546C67u
#define GLTF_GLB_CHUNK_JSON 0x4E4F534Au
#define GLTF_GLB_CHUNK_BIN 0x004E4942u

enum GltfComponentType {
    GLTF_COMPONENT_I8 = 5120,
    GLTF_COMPONENT_U8 = 5121,
    GLTF_COMPONENT_I16 = 5122,
    GLTF_COMPONENT_U16 = 5123,
    GLTF_COMPONENT_U32 = 5125,
    GLTF_COMPONENT_F32 = 5126,
};

enum GltfAccessorType {
    GLTF_TYPE_SCALAR = 0,
    GLTF_TYPE_VEC2 = 1,
    GLTF_TYPE_VEC3 = 2,
    GLTF_TYPE_VEC4 = 3,
    GLTF_TYPE_MAT4 = 4,
    GLTF_TYPE_UNKNOWN = 5,  // MAT2, MAT3 (the reader uses neither) or a misspelt name: the accessor is not read
};

enum GltfAlphaMode { GLTF_ALPHA_OPAQUE = 0, GLTF_ALPHA_MASK = 1, GLTF_ALPHA_BLEND = 2 };

enum GltfChannelPath {
    GLTF_PATH_TRANSLATION = 0,
    GLTF_PATH_ROTATION = 1,
    GLTF_PATH_SCALE = 2,
    GLTF_PATH_WEIGHTS = 3,
    GLTF_PATH_UNKNOWN = 4,  // a name the reader does not know ("pointer", a typo): its channel is skipped
};

enum GltfInterpolation {
    GLTF_INTERP_LINEAR = 0,
    GLTF_INTERP_STEP = 1,
    GLTF_INTERP_CUBICSPLINE = 2,
    GLTF_INTERP_UNKNOWN = 3,  // likewise; an absent interpolation is LINEAR
};

// Fetches an external URI (already percent-decoded and checked to stay inside the document's
// folder); returns nonzero with the bytes, which must stay valid while the document is used.
typedef i32 GltfResolveFn(void* user, const char* uri, const u8** data, u32* size, Allocator* alloc);
struct GltfResolver {
    GltfResolveFn* fn;  // null: an empty resolver, documents naming files fail
    void* user;
};

// Fills the keys and values of one animation's channels in place of the accessor reads.
typedef i32 GltfAnimationLoaderFn(void* user, GltfDocument* doc, u32 animation, Allocator* alloc);

struct GltfFloatArray {
    u32 count;  // floats
    f32* data;  // null when absent or unreadable
};

struct GltfStringList {
    u32 count;
    char** items;
};

struct GltfBufferView {
    u32 buffer;
    u32 byte_offset;
    u32 byte_length;
    u32 byte_stride;  // 0: tightly packed
};

struct GltfAccessor {
    i32 buffer_view;  // -1: no data, reads as zeros
    u32 byte_offset;
    u32 component_type;  // GltfComponentType
    u32 type;            // GltfAccessorType
    u32 count;
    u32 normalized;
    u32 sparse;
    u32 sparse_count;
    u32 sparse_index_view;
    u32 sparse_index_offset;
    u32 sparse_index_component_type;
    u32 sparse_value_view;
    u32 sparse_value_offset;
};

struct GltfData {
    const u8** buffer_data;  // one per buffer (at least one element), null when it holds nothing
    u32* buffer_sizes;
    char** buffer_uris;
    u32 buffer_count;
    GltfBufferView* views;
    u32 view_count;
    GltfAccessor* accessors;
    u32 accessor_count;
    i32 error;        // sticky: raised by any failed accessor or view read
    u64 decode_left;  // bytes the accessor reads may still decode (see QV_GLTF_DECODE_FLOOR)
};

struct GltfMorphTarget {
    GltfFloatArray positions;
    GltfFloatArray normals;
    GltfFloatArray tangents;
};

struct GltfPrimitive {
    u32 mode;  // glTF topology code as written, default 4 (triangles)
    u32 index32;
    u32 vertex_count;
    u32 index_count;
    i32 material;
    GltfFloatArray positions;
    GltfFloatArray normals;
    GltfFloatArray tangents;
    GltfFloatArray texcoord0;
    GltfFloatArray texcoord1;
    GltfFloatArray colors;  // four floats per vertex
    u32 joint_count;        // u16 values
    u16* joints;
    GltfFloatArray weights;
    u32 index_data_size;  // bytes
    void* index_data;     // u32 when index32, else u16
    u32 target_count;
    GltfMorphTarget* targets;
};

struct GltfMesh {
    char* name;
    u32 primitive_count;
    GltfPrimitive* primitives;
    u32 target_name_count;
    char** target_names;
    u32 weight_count;
    f32* weights;
};

struct GltfMaterial {
    char* name;
    f32 base_color_factor[4];
    f32 metallic_factor;
    f32 roughness_factor;
    f32 emissive_factor[3];
    f32 emissive_strength;
    i32 base_color_texture;
    i32 metallic_roughness_texture;
    i32 normal_texture;
    i32 occlusion_texture;
    u32 occlusion_texcoord;
    f32 occlusion_strength;
    i32 emissive_texture;
    u32 alpha_mode;  // GltfAlphaMode
    f32 alpha_cutoff;
    u32 double_sided;
    char* extras;  // raw JSON text
};

struct GltfTexture {
    i32 source;
    i32 sampler;
};

struct GltfSampler {
    u32 mag_filter;  // 0: not given
    u32 min_filter;
    u32 wrap_s;
    u32 wrap_t;
};

struct GltfImage {
    char* name;
    char* uri;  // as written, not resolved by the load
    char* mime_type;
    const u8* data;  // a buffer view's bytes, or what the caller resolved from the URI
    u32 data_size;
    u32 importer_flags;  // left zero by the reader; the asset importer's own use
    void* importer_data;
};

struct GltfNode {
    char* name;
    f32 translation[3];
    f32 rotation[4];  // x, y, z, w
    f32 scale[3];
    u32 has_matrix;
    f32 matrix[16];  // column-major as written
    i32 mesh;
    i32 skin;
    u32 child_count;
    u32* children;
    i32 parent;
    char* extras;
};

struct GltfSkin {
    char* name;
    u32 joint_count;
    u32* joints;
    u32 inverse_bind_count;
    f32* inverse_bind_matrices;  // 16 floats per matrix
    i32 skeleton;
};

struct GltfChannel {
    u32 path;  // GltfChannelPath
    i32 node;
    u32 interpolation;  // GltfInterpolation
    i32 input;
    i32 output;
    GltfFloatArray keys;
    GltfFloatArray values;
};

struct GltfAnimation {
    char* name;
    u32 channel_count;
    GltfChannel* channels;
};

struct GltfDocument {
    u32 mesh_count;
    GltfMesh* meshes;
    u32 texture_count;
    GltfTexture* textures;
    u32 sampler_count;
    GltfSampler* samplers;
    u32 image_count;
    GltfImage* images;
    u32 material_count;
    GltfMaterial* materials;
    u32 node_count;
    GltfNode* nodes;
    u32 skin_count;
    GltfSkin* skins;
    u32 animation_count;
    GltfAnimation* animations;
    GltfStringList extensions_used;
    GltfStringList extensions_required;
    GltfData* data;  // set only when every top-level member was read without a data error
    GltfAnimationLoaderFn* animation_loader;
    void* animation_loader_user;
};

// ---- Loading ----

i32 gltf_load_glb(const void* bytes, u32 size, const GltfResolver* resolver, GltfDocument* doc, Allocator* alloc);
i32 gltf_load_glb_self_contained(const void* bytes, u32 size, GltfDocument* doc, Allocator* alloc);
// text need not be terminated; it is copied.
i32 gltf_load_text(const char* text, u32 length, const GltfResolver* resolver, GltfDocument* doc, Allocator* alloc);
// External files are read beside the document: folder (null for ".") joined with each URI.
i32 gltf_load_text_in_folder(const char* text, u32 length, const char* folder, GltfDocument* doc, Allocator* alloc);
// The common load: text is a terminated copy of length bytes.
i32 gltf_load_document(const char* text, u32 length, i32 is_glb, const u8* bin, u32 bin_length,
                       const GltfResolver* resolver, GltfDocument* doc, Allocator* alloc);
// One URI (data or external) into bytes; 1 on success. A null or empty URI returns 0 silently.
i32 gltf_resolve_uri(const GltfResolver* resolver, const char* uri, const u8** data, u32* size, Allocator* alloc);
// The resolver for files next to the document; user is the folder (null for ".").
i32 gltf_file_resolver(void* user, const char* uri, const u8** data, u32* size, Allocator* alloc);
// 1 when text holds one well-formed JSON value (trailing blanks and NULs allowed).
i32 gltf_json_check(const char* text, u32 length, Allocator* alloc);
// 1 when every cross reference holds and the node hierarchy has no cycle; else 0 after logging.
i32 gltf_validate(const GltfDocument* doc, Allocator* alloc);

// ---- Accessor data (the lookups raise data->error when they fail, the reads also when the allocator
// refuses their arrays) ----

u32 gltf_component_size(u32 component_type);
u32 gltf_type_components(u32 type);
f32 gltf_component_to_float(const u8* p, u32 component_type, u32 normalized);
const GltfAccessor* gltf_accessor(GltfData* data, i32 index);
u32 gltf_accessor_scalars(GltfData* data, const GltfAccessor* accessor);
const GltfBufferView* gltf_buffer_view(GltfData* data, i32 index);
const u8* gltf_view_bytes(GltfData* data, i32 view, u64 offset, u64 length);
u64 gltf_span_bytes(u64 count, u64 stride, u64 element_size);
const u8* gltf_accessor_data(GltfData* data, const GltfAccessor* accessor, u32 element_size, u32* stride, i32* ok);
u32 gltf_accessor_floats(GltfData* data, i32 accessor, f32* floats, u32 capacity);
GltfFloatArray gltf_accessor_read_floats(GltfData* data, i32 accessor, Allocator* alloc);
// MAT4 accessors only: the matrix count and 16 floats per matrix; 0 and null otherwise.
u32 gltf_accessor_read_matrices(GltfData* data, i32 accessor, f32** matrices, Allocator* alloc);
// Unsigned components only (joints; u32 values past 65535 read as 65535).
u32 gltf_accessor_read_u16(GltfData* data, i32 accessor, u16** values, Allocator* alloc);
// SCALAR accessors of unsigned components only. Returns the byte size; values is u32 (index32 = 1)
// for component type 5125, else u16.
u32 gltf_accessor_read_indices(GltfData* data, i32 accessor, u32* index32, u32* count, void** values, Allocator* alloc);

// ---- Animations ----

// Converts one animation's keys and values (again into new arrays when called again).
i32 gltf_load_animation(GltfDocument* doc, u32 animation, Allocator* alloc);
i32 gltf_check_channel(const GltfChannel* channel, u32 animation, u32 channel_index);

// ---- Text codes ----

u32 gltf_alpha_mode(const char* text);
u32 gltf_channel_path(const char* text);
u32 gltf_interpolation(const char* text);
u32 gltf_accessor_type(const char* text);
