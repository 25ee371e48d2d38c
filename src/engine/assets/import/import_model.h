// import_model: the model blob build. A parsed, reshaped glTF document becomes one ModelBlobAsset:
// hidden meshes left out, one material variant path per (material, skinned/morphed) pair, every
// triangle primitive split into pieces that fit 16-bit indices and encoded as submeshes, morph
// position deltas quantised and coded per submesh, meshes attached to joints, then the skeleton
// and node records.
// Callers: the GLB import entry, the pack import and the run-time model import, once per file, on
// the importing thread.
// Threads: the importing thread; scratch from its temporary arenas (released before returning),
// only the finished blob from the caller's allocator.
// Never: stores a morph index past its submesh's vertices (a moved vertex that no triangle of its
// piece uses is left out), writes a map entry for an index at or above the vertex count (such a
// triangle is dropped by the piece count and the split alike), or lets the piece count and the
// split disagree (they walk one rule; a difference asserts).
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "lib/base.h"

struct Allocator;

// Vertices one piece may hold (16-bit indices).
#define QV_PIECE_VERTEX_MAX 65535u
// Morph targets one vertex may be moved by before the shader drops the rest.
#define QV_MORPH_TARGETS_PER_VERTEX_MAX 1024u
// A position delta component counts as movement above this magnitude.
#define QV_MORPH_DELTA_EPSILON 1e-7f

struct ImportModelResult {
    void* data;  // ModelBlobAsset, 16-aligned, from the output allocator
    u32 size;
};

// One submesh moved by one morph target, its two streams coded.
struct ImportMorphDelta {
    u32 submesh;
    u32 target;
    f32 min[3];
    f32 extent[3];
    u32 count;
    u8* indices;
    u32 index_size;
    u8* deltas;
    u32 delta_size;
};

struct ImportMorphDeltaList {
    ImportMorphDelta* items;
    u32 count;
    u32 capacity;
};

// The whole build; asset_folder (relative to the asset root, ending in '/') may be null: no
// variant paths, no submesh materials. False when the skins do not form one palette or the final
// allocation fails.
bool import_build_model(GltfImport* import, const char* asset_folder, Allocator* allocator, ImportModelResult* result);
// How many submeshes the primitive becomes: 1 up to 65535 vertices; above that one per piece of
// the split walk over its whole triangles (an unindexed primitive walks 0..n-1).
u32 import_count_primitive_pieces(const GltfPrimitive* primitive);
// Fills up to count pieces (16-bit indices, at most 65535 vertices each); returns how many.
u32 import_split_primitive(const GltfPrimitive* primitive, GltfPrimitive* pieces, u32 count, Allocator* allocator);
// One piece: vertex_map lists, per new vertex number, its vertex in the primitive (vertex_count
// vertices); every stream is copied in the new numbering; no morph targets.
void import_make_primitive_piece(const GltfPrimitive* primitive, GltfPrimitive* piece, const u32* vertex_map,
                                 u32 vertex_count, const u16* indices, u32 index_count, u32 piece_vertex_count,
                                 Allocator* allocator);
// Appends one entry per morph target of the piece that moves a vertex; remap is the submesh
// encoder's renumbering (vertex_count entries, 0xFFFFFFFF for an unused vertex).
void import_collect_morph_deltas(const GltfPrimitive* piece, u32 submesh, const u32* remap, u32 vertex_count,
                                 ImportMorphDeltaList* list, Allocator* allocator);
// One BlendshapeTarget per morph target of the mesh, each with its entries of the list.
void import_write_blendshape_targets(BlobBuilder* builder, BlobPtr* field, const GltfMesh* mesh,
                                     const ImportMorphDeltaList* list, u32 entry_count, Allocator* allocator);
// The node's extras hide its mesh ("visible":false): that mesh is left out of the model.
bool import_node_hidden(const GltfNode* node);
// Some primitive of some mesh has JOINTS_0.
bool import_document_is_skinned(const GltfImport* import);
