// import_skins: the document's skins made into one skinning palette before the model records
// are written: distinct joints first, then skin binds (a joint bound again with another inverse
// bind matrix); joint indices rewritten to palette indices, per-skin bind shapes baked into the
// vertices, and rig nodes that animation needs (animated sockets, nodes between joints) promoted
// to joints. Also the queries later stages ask of the result.
// Callers: the model assembly (once per file, after node animation became a skin), the model
// build, the animation read and the joint and node writers, on the importing thread.
// Threads: the importing thread; the document is changed in place, scratch comes from the
// calling thread's temporary arena, new arrays from the import's allocator.
// Never: walks a parent chain for more steps than the document has nodes, or reads a joint index
// at or above its skin's joint count (such an index becomes 0).
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "lib/base.h"

struct Allocator;

// Palette entries at most (joints and skin binds together).
#define QV_IMPORT_PALETTE_MAX 65535u

// The whole step; false only when the palette would exceed 65535 entries (ERROR logged), after
// which the caller abandons the document.
bool import_unify_skins(GltfImport* import, Allocator* allocator);
// Appends the rig nodes animation needs to the palette (capacity for every node beyond it);
// returns the new palette size.
u32 import_promote_rig_nodes(GltfImport* import, i32* node_to_palette, u32* palette_nodes, mat4* palette_matrices,
                             u32 palette_size, Allocator* allocator);
// WARN for channels (weights excepted) on nodes that have no palette entry; changes nothing.
void import_report_dropped_channels(const GltfImport* import, const i32* node_to_palette);
// True for no skin (joint count 0) or one skin of N distinct joints followed only by repeats;
// joint_count gets N. Otherwise one ERROR and false.
bool import_skins_unified(const GltfDocument* doc, u32* joint_count);
// Positions by M x (p, 1); normals and tangent directions by M's upper 3x3, made unit (zero stays
// zero), tangent w kept; morph deltas by the upper 3x3, not renormalised.
void import_primitive_transform(GltfPrimitive* primitive, const mat4* m);
// Whether the mesh hangs rigidly below a joint of the first skin: that joint's position in the
// skin's list and the mesh node's transform relative to it.
bool import_mesh_joint_attachment(const GltfImport* import, u32 mesh, u32* joint, mat4* local);
// The first skin's skeleton; else the parent of its first joint; -1 when none.
i32 import_rig_root(const GltfDocument* doc);
// Walks from node towards the root until a palette joint or the rig root (true); a mesh node, the
// root or more steps than nodes give false. On success every node walked before the stop is
// marked when marks is given.
bool import_chain_reaches_rig(const GltfDocument* doc, const i32* node_to_palette, i32 rig_root, i32 node, u8* marks);
